#include "handlers/completion.h"
