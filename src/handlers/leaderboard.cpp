#include "handlers/leaderboard.h"
