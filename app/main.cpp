#include "app/app.h"

int main(int argc, char** argv) { return zv::app::run_app(argc, argv); }
