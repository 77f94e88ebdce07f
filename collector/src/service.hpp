#pragma once
#include <string>
namespace service {
void self_update(const std::string& running_version);
}
