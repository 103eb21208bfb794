#include "web/mimeTypes.h"
