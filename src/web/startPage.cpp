#include "web/startPage.h"
