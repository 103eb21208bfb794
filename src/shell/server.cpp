#include "shell/server.h"
