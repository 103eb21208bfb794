#include "shell/json.h"
