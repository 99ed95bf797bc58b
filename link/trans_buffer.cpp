#include "link/trans_buffer.h"
