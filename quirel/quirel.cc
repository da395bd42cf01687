#include "quirel/quirel.h"
