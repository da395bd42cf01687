#include "korvu/updater.h"
