#include "link/connection.h"
