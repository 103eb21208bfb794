#include "shell/failure.h"
