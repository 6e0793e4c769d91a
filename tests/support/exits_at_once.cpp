// Stands in for a new version that crashes at start: it ends at once, window or not.
int main() {
  return 3;
}
