/*
 * Defines the global application pointer, null until other code assigns it.
 */
#include "platform/forms.h"

TApplication* Application = nullptr;
