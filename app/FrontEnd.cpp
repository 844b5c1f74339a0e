#include "app/FrontEnd.h"

#include <iostream>

std::ostream& QKZ_FrontEnd::logStream() {
    return log != nullptr ? *log : std::cout;
}

QKZ_FrontEnd& frontEnd() {
    static QKZ_FrontEnd state;
    return state;
}
