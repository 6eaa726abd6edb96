// Stack of pointers on top of the pointer array: pop and peek are the only
// operations that are not the array's own.
#include "base/stack.h"

extern "C" {

xp_bool xpst_pop(xp_stack_t* self, void** data)
{
    if (self->cnt == 0) return xp_false;
    if (data) *data = self->items[self->cnt - 1];
    xpar_del(self, self->cnt - 1);
    return xp_true;
}

xp_bool xpst_peek(xp_stack_t* self, void** data)
{
    if (self->cnt == 0) return xp_false;
    if (data) *data = self->items[self->cnt - 1];
    return xp_true;
}

}  // extern "C"
