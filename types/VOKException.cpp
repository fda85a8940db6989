/*
 * Builds an exception by moving its by-value arguments into the members.
 */
#include "vok/VOKTypes.h"

VOKException::VOKException(std::string name, std::string reason,
                           std::optional<VOKStringMap> details)
    : name_(std::move(name)), reason_(std::move(reason)), details_(std::move(details)) {}
