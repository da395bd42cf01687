#include "korvu/address.h"
