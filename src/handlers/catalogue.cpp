#include "handlers/catalogue.h"
