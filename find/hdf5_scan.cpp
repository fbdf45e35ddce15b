#include "hdf5_scan.h"

#include "error.h"

std::unique_ptr<Scan> OpenHdf5Scan(const std::string& path, const std::string&)
{
    Error((path + " : HDF5 scans are not read yet.").c_str());
}
