#include "shell/router.h"
