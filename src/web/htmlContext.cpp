#include "web/htmlContext.h"
