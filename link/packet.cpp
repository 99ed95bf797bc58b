#include "link/packet.h"
