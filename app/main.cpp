#include "gui/client.h"

int main(int argc, char *argv[])
{
    return quorell::ClientMain(argc, argv);
}
