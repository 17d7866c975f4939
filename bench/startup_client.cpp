// The client's start, as app/main.cpp runs it, up to the first paint of the password dialog.

#include "bench/firstpaint.h"
#include "gui/client.h"
#include "gui/masterpass.h"

#include <quorell/buildsettings.h>

#include <optional>

int main(int argc, char *argv[])
{
    std::optional<quorell::bench::ExitAfterFirstPaint<TForm2>> exitAfterPaint;
    return quorell::ClientMain(
        argc, argv, quorell::build::Values(), [&] { exitAfterPaint.emplace(); });
}
