// The CPU revision from the device's text console.
#include "app/console_probe.h"
#include "app/main_form.h"

bool TForm1::ReadCpuRevision() { return ProbeCpuRevision(Connections.back(), CpuRevMajor, CpuRevMinor); }
