#include "platform/forms.h"

namespace fp {

TApplication* Application = nullptr;

}  // namespace fp
