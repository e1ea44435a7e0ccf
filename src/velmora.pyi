__all__ = ["start_pipeline"]

def start_pipeline(kafka_url: str) -> None:
    """Starts the eBPF agent pipeline"""
