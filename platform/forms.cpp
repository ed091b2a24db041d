#include "forms.h"

TApplication* Application = nullptr;
