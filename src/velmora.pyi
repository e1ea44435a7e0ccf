from typing import List

__all__: List[str]

def start_pipeline(kafka_url: str) -> None:
    """Starts the eBPF agent pipeline"""
