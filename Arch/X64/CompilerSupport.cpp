// The compiler emits calls to memcpy and memset even in freestanding code; the image
// has no C library, so it carries its own. String instructions keep the compiler from
// turning these bodies back into calls to themselves.
#include "Uefi/Types.h"

extern "C" {

void *memcpy(void *Destination, const void *Source, size_t Count) {
  void *d = Destination;
  __asm__ __volatile__("rep movsb" : "+D"(d), "+S"(Source), "+c"(Count) : : "memory");
  return Destination;
}

void *memset(void *Buffer, int Value, size_t Count) {
  void *d = Buffer;
  __asm__ __volatile__("rep stosb" : "+D"(d), "+c"(Count) : "a"(Value) : "memory");
  return Buffer;
}

}  // extern "C"
