#include "qorSessionController.h"
