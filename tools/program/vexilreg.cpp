// vexilreg: inspect and set keys of the registry store, as the registry tools do on Windows.

#include "tools/RegistryTool.h"

#include <iostream>

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    Vexil::RegistryTool tool;
    return tool.run(args, std::cout, std::cerr);
}
