#include "web/staticFiles.h"
