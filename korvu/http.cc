#include "korvu/http.h"
