#include "shell/commandLine.h"
