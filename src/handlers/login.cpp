#include "handlers/login.h"
