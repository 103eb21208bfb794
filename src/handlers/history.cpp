#include "handlers/history.h"
