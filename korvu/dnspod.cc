#include "korvu/dnspod.h"
