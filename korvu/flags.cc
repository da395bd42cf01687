#include "korvu/flags.h"
