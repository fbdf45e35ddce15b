#include "tiff_stack.h"

#include "error.h"

std::unique_ptr<Scan> OpenTiffStack(const std::string& dir, const std::string&, const std::string&, const std::string&)
{
    Error((dir + " : TIFF stacks are not read yet.").c_str());
}
