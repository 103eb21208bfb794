#include "web/templates.h"
