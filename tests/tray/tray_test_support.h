#pragma once
// What the tray's tests check in each system's own way.
#include <cstdint>
#include <string>
#include <vector>

// Reads a PNG back into RGBA rows, independently of how it was written (libpng; Windows' own
// imaging component); empty when it cannot be read.
std::vector<uint8_t> decodePNG(const std::string& bytes, unsigned& w, unsigned& h);
// Expects the file to be its owner's alone (mode 0600). Windows has no mode bits: nothing to see.
void expectOwnerOnly(const std::string& path);
