#include "shell/pipeline.h"
