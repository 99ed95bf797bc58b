#include "tests/support/scripted_backend.h"
