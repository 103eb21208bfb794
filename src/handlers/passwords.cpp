#include "handlers/passwords.h"
