#include "shell/clientAddress.h"
