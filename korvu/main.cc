#include "korvu/korvu.h"

int main(int argc, char** argv) { return korvu::Main(argc, argv); }
