// Links the whole platform library (tests/win32/CMakeLists.txt); never run.
int main()
{
    return 0;
}
