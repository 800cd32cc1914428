// The program entry: banner, settings, console, listener, accept loop.
#pragma once

int RunProgram();
