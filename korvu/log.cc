#include "korvu/log.h"
