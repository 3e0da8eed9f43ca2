// Types its argument into the focused application the way Sorvel types a
// dictation (SORVEL_TYPING chooses the way on Wayland), for the tests that
// read back what real applications hold. Exits 1 with the reason when the
// text could not be typed.
#include <cstdio>

#include "platform/text_input.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: sorvel_type_text TEXT\n");
        return 2;
    }
    sorvel::platform::prepare_typing();
    const sorvel::Status typed = sorvel::platform::insert_text(argv[1]);
    if (!typed) {
        std::fprintf(stderr, "%s\n", typed.error().c_str());
        return 1;
    }
    return 0;
}
