#include "web/sniff.h"
