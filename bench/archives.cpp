// Archives: the bytes of 1000 versions of a set of n an add apart against the newest alone, and a
// load against of_sorted on the same elements.
#include <cereal/archives/binary.hpp>
#include <cstdint>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <avlset/cereal.hpp>
#include <avlset/tree.hpp>

#include "bench.hpp"
#include "versions.hpp"

namespace bench {
namespace {

// A stream that only counts what is written to it.
class counting_buffer : public std::streambuf {
 public:
  std::size_t count() const noexcept { return count_; }

 protected:
  int_type overflow(int_type c) override {
    ++count_;
    return c;
  }
  std::streamsize xsputn(const char*, std::streamsize size) override {
    count_ += static_cast<std::size_t>(size);
    return size;
  }

 private:
  std::size_t count_ = 0;
};

template <class Write>
std::size_t bytes_written(Write write) {
  counting_buffer counted;
  std::ostream out(&counted);
  {
    cereal::BinaryOutputArchive archive(out);
    write(archive);
  }
  return counted.count();
}

// 1000 versions of a set of n, each an add from the one before: the bytes save_versions writes,
// against those of saving the newest alone. Counted, not timed.
void versions_bytes(benchmark::State& state) {
  using Set = set_versions::Set;
  const auto& e = edited<set_versions>::one();
  std::vector<Set::tree> versions{e.base};
  for (std::size_t i = 0; i < 999; ++i)
    versions.push_back(Set::add(e.absent[i], versions.back()));
  std::size_t all = 0, newest = 0;
  for (auto _ : state) {
    all = bytes_written([&](auto& archive) { Set::save_versions(archive, versions); });
    newest = bytes_written([&](auto& archive) { Set::save(archive, versions.back()); });
  }
  state.counters["versions_bytes"] = static_cast<double>(all);
  state.counters["newest_bytes"] = static_cast<double>(newest);
}

// A binary archive of the set, in memory, read in place.
class memory_buffer : public std::streambuf {
 public:
  explicit memory_buffer(const std::string& bytes) {
    char* first = const_cast<char*>(bytes.data());
    setg(first, first, first + bytes.size());
  }
};

const std::string& saved_set() {
  static const std::string bytes = [] {
    std::ostringstream out;
    {
      cereal::BinaryOutputArchive archive(out);
      set_versions::Set::save(archive, edited<set_versions>::one().base);
    }
    return out.str();
  }();
  return bytes;
}

void load_set(benchmark::State& state) {
  const std::string& bytes = saved_set();
  for (auto _ : state) {
    memory_buffer buffer(bytes);
    std::istream in(&buffer);
    cereal::BinaryInputArchive archive(in);
    benchmark::DoNotOptimize(set_versions::Set::load(archive));
  }
}

// of_sorted on the same elements, from a vector of them: what load is measured against.
void of_sorted_same(benchmark::State& state) {
  const std::vector<std::int64_t> xs =
      set_versions::Set::elements(edited<set_versions>::one().base);
  for (auto _ : state)
    benchmark::DoNotOptimize(set_versions::Set::of_sorted(xs));
}

}  // namespace

void register_archives() {
  benchmark::RegisterBenchmark("archive/versions_bytes", versions_bytes)->Iterations(1)->Arg(n);
  benchmark::RegisterBenchmark("archive/load", load_set)->Unit(benchmark::kMillisecond)->Arg(n);
  benchmark::RegisterBenchmark("archive/of_sorted", of_sorted_same)
      ->Unit(benchmark::kMillisecond)
      ->Arg(n);
}

}  // namespace bench
