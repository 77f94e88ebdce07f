#pragma once
// Keeps the machine from sleeping for the life of the process.
namespace awake {
void hold();
}
