#include "login.h"
