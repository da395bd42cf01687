#include "korvu/korvu.h"
