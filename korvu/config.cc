#include "korvu/config.h"
