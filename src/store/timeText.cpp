#include "store/timeText.h"
